#pragma once
// The pinned media reader's storage route over StorageClient: the media
// library sits below this one and only knows its StorageFile interface, so
// the program installs this opener once before anything plays.
//
// Each opened file is one StorageClient whose reads go through read_ahead:
// while the player reads forward they come from one open transfer with up to
// 4 MiB read ahead (see StorageClient::read_ahead), so a film on FTP or FTPS
// does not pay a login per read. The file belongs to its reader and is used
// on the player's stream thread only; the reader's cancel flag, shared with
// the client, may be set from any thread.
//
// Threads: install from any thread; installing twice is harmless.

namespace velvane {

void install_media_storage_route() noexcept;

}  // namespace velvane
