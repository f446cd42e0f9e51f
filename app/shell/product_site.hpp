#pragma once
// The product's web site; the about section's buttons open pages below it.

namespace vlui {

inline constexpr char kProductSite[] = "https://velvane.example";

}  // namespace vlui
