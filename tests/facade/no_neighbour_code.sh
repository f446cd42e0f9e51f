#!/bin/sh
# Fails when the core library defines code of a neighbour class or factory:
# those come from their owners' libraries (or, in tests, from the fakes).
# The fakes library is checked the other way round, so the pattern is known
# to match real definitions.
set -eu
core=$1
fakes=$2
pattern='^velvane::(desktop::)?(ControlTransport|Discovery|MediaStore|MediaSource|HttpsServer|MediaPublisher|FileExchange|FileReceiver|HttpsDownload|RemoteStorageTasks|StorageClient|StorageProfileStore|PlaybackController|CastReceiver|AirPlayAdapter|DlnaAdapter|AirPlayReceiver|DlnaReceiver|MirrorPlayback|Player)::|^velvane::(desktop::)?(make_[a-z_]+|encode_base64|is_storage_protocol|parse_storage_endpoint)\('
text_symbols() {
  nm -C --defined-only "$1" | awk '$2 ~ /^[TtWw]$/ { $1=""; $2=""; sub(/^  /, ""); print }'
}
found=$(text_symbols "$core" | grep -E "$pattern" || true)
if [ -n "$found" ]; then
  echo "neighbour code in $core:"
  echo "$found"
  exit 1
fi
if ! text_symbols "$fakes" | grep -Eq "$pattern"; then
  echo "pattern matches nothing in $fakes; the check is broken"
  exit 1
fi
echo ok
