#pragma once

#include <optional>

// Whether a directory on the export finds names only by their exact bytes, which is what the
// passthrough backend must be sure of before its create_directory replies say "exact_names".
namespace brindle::passthrough {

// How names compare on a file system, as far as its kind (statfs's f_type) tells.
enum class NameComparison {
    exact,
    // Per directory: a directory with the casefold inode flag, which its new subdirectories
    // inherit, folds case.
    exactUnlessCasefolded,
    // Not known to be exact: xfs (which has a case-insensitive format), vfat, exfat, ntfs, network
    // and stacked file systems, and every kind not named.
    unknown,
};

NameComparison nameComparisonOf(long fileSystemType);

// Whether a directory compares exactly, given its file system's comparison and its inode flags
// (FS_IOC_GETFLAGS; none where they could not be read, 0 where the file system keeps none).
bool comparesNamesExactly(NameComparison comparison, std::optional<unsigned> inodeFlags);

// The same for the directory `directoryFD` holds; an O_PATH descriptor will do. Anything it
// cannot find out answers false.
bool directoryComparesNamesExactly(int directoryFD);

}  // namespace brindle::passthrough
