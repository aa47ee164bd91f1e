#include "server/passthrough/name_comparison.h"

#include "brindle/unique_fd.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>

#include <cerrno>

namespace brindle::passthrough {

NameComparison nameComparisonOf(long fileSystemType) {
    // A signed word: where it is 32 bits wide the larger numbers come negative.
    switch (static_cast<unsigned long>(fileSystemType) & 0xffffffffu) {
    case BTRFS_SUPER_MAGIC:
        return NameComparison::exact;
    // ext2 and ext3 share ext4's number, and Linux 6.13's tmpfs can casefold too.
    case EXT4_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
        return NameComparison::exactUnlessCasefolded;
    default:
        return NameComparison::unknown;
    }
}

bool comparesNamesExactly(NameComparison comparison, std::optional<unsigned> inodeFlags) {
    switch (comparison) {
    case NameComparison::exact:
        return true;
    case NameComparison::exactUnlessCasefolded:
        return inodeFlags && (*inodeFlags & FS_CASEFOLD_FL) == 0;
    case NameComparison::unknown:
        return false;
    }
    return false;
}

namespace {

std::optional<unsigned> inodeFlagsOf(int directoryFD) {
    // An O_PATH descriptor takes no ioctl; the directory itself opened for reading does.
    const sdk::UniqueFd directory(::openat(directoryFD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return std::nullopt;
    int flags = 0;
    if (::ioctl(directory.get(), FS_IOC_GETFLAGS, &flags) == 0) return static_cast<unsigned>(flags);
    // A file system that keeps no inode flags has no casefold flag either.
    if (errno == ENOTTY || errno == EOPNOTSUPP) return 0u;
    return std::nullopt;
}

}  // namespace

bool directoryComparesNamesExactly(int directoryFD) {
    struct statfs stats {};
    if (::fstatfs(directoryFD, &stats) != 0) return false;
    const NameComparison comparison = nameComparisonOf(static_cast<long>(stats.f_type));
    const bool flagsTell = comparison == NameComparison::exactUnlessCasefolded;
    return comparesNamesExactly(comparison, flagsTell ? inodeFlagsOf(directoryFD) : std::nullopt);
}

}  // namespace brindle::passthrough
