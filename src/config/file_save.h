// Saving a whole file that a command writes (the settings file, a downloaded
// payload) so that the file the user named is respected: its permission, its
// links and its owner.
//
// SaveFile(path, bytes, new_mode, sync):
//  - a folder fails with "open <path>: is a directory";
//  - a symbolic link saves the file it names (the link stays a link);
//  - what is no regular file (a terminal, a pipe, /dev/null) is written in
//    place;
//  - an existing regular file that the process may not write fails with
//    "open <path>: permission denied" and is left alone; for the superuser,
//    who may write anything, a file without any write permission bit counts
//    as one it may not write;
//  - an existing regular file with one link, in a folder where the process
//    may make a new file, whose owner a new file can carry, is replaced
//    atomically: the bytes go to a new file beside it, which takes its
//    permission bits and owner, is flushed (with `sync`) and renamed over it;
//    readers see the old bytes or the new, never a part;
//  - any other existing file (more than one hard link, a folder where no new
//    file may be made, an owner the process cannot give) is rewritten in
//    place: the bytes from the start, then the file cut to their length; its
//    links, owner and bits stay;
//  - a missing file is made atomically as above, with mode `new_mode` less
//    the umask.
// Failures read "<operation> <path>: <reason>" with the operation one of
// open, chmod, write, truncate, sync, close, rename; a failed atomic save
// leaves the old file as it was and removes its new file.
//
// Blocks SIGXFSZ while writing, so that a file-size limit gives an error
// instead of ending the process. Not thread-safe with respect to the umask.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::config {

Status SaveFile(const std::string& path, std::string_view bytes, mode_t new_mode, bool sync);

}  // namespace vesk::config
