#include "module/volume/BrindleVolume.h"
#include "module/volume/BrindleVolumeReplies.h"

namespace brindle {

using namespace volumereplies;

namespace {

// Past this many names a directory's are no longer kept: the memory would outgrow what asking saves.
constexpr size_t kMaxKnownNames = 1 << 16;

}  // namespace

bool BrindleVolume::knowsNameIsMissing(const FSItemPtr& fsDirectory, const fskit::FSFileName& name,
                                       std::chrono::steady_clock::duration maxAge) {
    const auto directory = brindleItem(fsDirectory);
    const auto text = name.string();
    // A name too long for the storage is the server's to refuse (ENAMETOOLONG), not missing.
    if (!directory || !text || text->size() > maximumNameLength()) return false;
    {
        std::lock_guard fields(directory->fieldsMutex);
        if (!directory->knownNames) return false;
        if (std::chrono::steady_clock::now() - directory->namesKnownSince >= maxAge) {
            directory->knownNames.reset();
            return false;
        }
        if (directory->knownNames->contains(*text)) return false;
    }
    // Notices reach the node's tracked item only; one that is not it any more may have missed some.
    return trackedItemForNodeID(nodeIDOf(*directory)) == directory && rpcClient_->isConnected();
}

void BrindleVolume::forgetNamesOfNodeID(uint64_t nodeID) {
    ++namesForgotten_;
    if (const ItemPtr directory = trackedItemForNodeID(nodeID)) forgetNames(directory);
}

void BrindleVolume::forgetAllNames() {
    ++namesForgotten_;
    for (const ItemPtr& item : snapshotTrackedItems()) forgetNames(item);
}

void BrindleVolume::startKnowingNames(const ItemPtr& directory, uint64_t forgetsBefore) {
    std::lock_guard fields(directory->fieldsMutex);
    if (namesForgotten_.load() != forgetsBefore) return;
    directory->knownNames.emplace();
    directory->namesKnownSince = std::chrono::steady_clock::now();
}

void BrindleVolume::nameCame(const ItemPtr& directory, const std::string& name) {
    std::lock_guard fields(directory->fieldsMutex);
    if (!directory->knownNames) return;
    if (directory->knownNames->size() >= kMaxKnownNames) {
        directory->knownNames.reset();
        return;
    }
    directory->knownNames->insert(name);
}

void BrindleVolume::nameWent(const ItemPtr& directory, const std::string& name) {
    std::lock_guard fields(directory->fieldsMutex);
    if (directory->knownNames) directory->knownNames->erase(name);
}

void BrindleVolume::forgetNames(const ItemPtr& directory) {
    std::lock_guard fields(directory->fieldsMutex);
    directory->knownNames.reset();
}

}  // namespace brindle
