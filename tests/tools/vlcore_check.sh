#!/bin/sh
# What a new user tries first: core.info through vlcore, and a broken line.
set -eu
vlcore=$1
jq=$2
printf '{"requestId":"1","op":"core.info"}\n' | "$vlcore" --role dst |
  "$jq" -e '.ok and .data.version=="0.6.0" and .data.protocolVersion==1 and .data.device.role=="dst" and .data.httpsMedia' >/dev/null
printf 'not json\n' | "$vlcore" |
  "$jq" -e '(.ok|not) and .error.code=="INVALID_JSON" and .requestId==""' >/dev/null
"$vlcore" --help | grep -q "test stand-ins"
echo ok
