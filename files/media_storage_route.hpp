#pragma once
// The pinned media reader's storage route over StorageClient: the media
// library sits below this one and only knows its StorageFile interface, so
// the program installs this opener once before anything plays.
//
// Threads: any; installing twice is harmless.

namespace velvane {

void install_media_storage_route() noexcept;

}  // namespace velvane
