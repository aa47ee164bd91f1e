#include "server/passthrough/name_comparison.h"
#include "brindle/unique_fd.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <cstdint>
#include <initializer_list>

namespace brindle::passthrough {
namespace {

constexpr unsigned long kNtfsMagic = 0x5346544e;

bool exactOn(unsigned long type, std::optional<unsigned> flags) {
    return comparesNamesExactly(nameComparisonOf(static_cast<long>(type)), flags);
}

TEST(PassthroughNameComparison, OnlyFileSystemsThatCompareBytesAndDirectoriesWithoutCasefoldAreExact) {
    EXPECT_TRUE(exactOn(BTRFS_SUPER_MAGIC, std::nullopt)) << "btrfs never folds case";
    // As statfs gives it where its word is 32 bits wide.
    EXPECT_TRUE(exactOn(static_cast<unsigned long>(static_cast<long>(static_cast<int32_t>(BTRFS_SUPER_MAGIC))),
                        std::nullopt));
    for (const unsigned long type : std::initializer_list<unsigned long>{EXT4_SUPER_MAGIC, F2FS_SUPER_MAGIC, TMPFS_MAGIC}) {
        EXPECT_TRUE(exactOn(type, 0u)) << std::hex << type;
        EXPECT_TRUE(exactOn(type, FS_NOATIME_FL | FS_INDEX_FL)) << std::hex << type;
        EXPECT_FALSE(exactOn(type, FS_CASEFOLD_FL)) << std::hex << type;
        EXPECT_FALSE(exactOn(type, FS_CASEFOLD_FL | FS_INDEX_FL)) << std::hex << type;
        EXPECT_FALSE(exactOn(type, std::nullopt)) << std::hex << type << ": flags unread, casefold unknown";
    }
    for (const unsigned long type : std::initializer_list<unsigned long>{
             XFS_SUPER_MAGIC, MSDOS_SUPER_MAGIC, EXFAT_SUPER_MAGIC, kNtfsMagic, CIFS_SUPER_MAGIC, SMB2_SUPER_MAGIC,
             NFS_SUPER_MAGIC, FUSE_SUPER_MAGIC, OVERLAYFS_SUPER_MAGIC, 0}) {
        // xfs among them, whose ascii-ci format folds case for the whole file system.
        EXPECT_FALSE(exactOn(type, 0u)) << std::hex << type;
    }
}

TEST(PassthroughNameComparison, ADirectoryIsAskedThroughItsPathDescriptor) {
    const brindle::sdk::UniqueFd proc(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(proc.valid());
    EXPECT_FALSE(directoryComparesNamesExactly(proc.get())) << "procfs is not known to compare bytes";
    EXPECT_FALSE(directoryComparesNamesExactly(-1));

    testsupport::TempDir directory;
    const brindle::sdk::UniqueFd made(::open(directory.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(made.valid());
    struct statfs stats {};
    ASSERT_EQ(::fstatfs(made.get(), &stats), 0);
    if (stats.f_type != TMPFS_MAGIC && stats.f_type != EXT4_SUPER_MAGIC) {
        GTEST_SKIP() << "the temporary directory is on a file system the test does not know";
    }
    EXPECT_TRUE(directoryComparesNamesExactly(made.get())) << "a fresh directory without casefold on tmpfs or ext4";
}

}  // namespace
}  // namespace brindle::passthrough
