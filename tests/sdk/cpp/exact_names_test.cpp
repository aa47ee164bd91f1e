#include "brindle/server.h"
#include "tests/support/frame_client.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace brindle::sdk {
namespace {

using testsupport::FrameClient;

// The name of each directory made picks what the backend says of it.
class Directories final : public Backend {
public:
    Capabilities capabilities() const override { return {false, false, {std::string(extension::exactNames)}}; }

    Result<Item> getRootAttributes(const Call&) override { return Item{kRootNode, directory()}; }
    Result<Item> createDirectory(const Call&, NodeId, const std::string& name, uint32_t) override {
        ++plainCreates;
        if (name == "taken") return Errno::eexist;
        Item item{2, directory()};
        if (name == "unsendable") item.attributes.type = static_cast<ItemType>(42);
        return item;
    }
    Result<CreatedDirectory> createDirectoryTellingExactNames(const Call& call, NodeId parent, const std::string& name,
                                                              uint32_t mode) override {
        ++tellingCreates;
        auto item = createDirectory(call, parent, name, mode);
        if (!item) return item.error();
        return CreatedDirectory{item.value(), name != "folded"};
    }

    std::atomic<int> plainCreates = 0;
    std::atomic<int> tellingCreates = 0;

private:
    static Attributes directory() {
        Attributes attributes;
        attributes.type = ItemType::directory;
        attributes.mode = 0755;
        return attributes;
    }
};

class ExactNamesTest : public ::testing::Test {
protected:
    void serve(std::set<std::string> withheld = {}) {
        ServerSettings settings;
        settings.sessionFile = directory.path() + "/session.json";
        settings.withheldExtensions = std::move(withheld);
        auto started = Server::start(backend, settings);
        ASSERT_TRUE(started) << describe(started.error());
        server = std::move(started.value());
        client = std::make_unique<FrameClient>(server->endpoint());
        ASSERT_TRUE(client->handshake(server->authToken()));
    }

    boost::json::object createDirectory(const std::string& name) {
        const auto answer = client->call({{"method", "create_directory"}, {"parent_id", 1}, {"name", name}, {"mode", 0755}});
        EXPECT_TRUE(answer) << "no reply to create_directory of " << name;
        return answer ? answer->object : boost::json::object();
    }

    testsupport::TempDir directory;
    Directories backend;
    std::unique_ptr<Server> server;
    std::unique_ptr<FrameClient> client;
};

TEST_F(ExactNamesTest, OnlyADirectoryTheBackendSaysIsExactAndWhoseRecordWentOutIsSaidToBe) {
    serve();
    const auto exact = createDirectory("exact");
    EXPECT_TRUE(exact.contains("item_attrs")) << boost::json::serialize(exact);
    ASSERT_NE(exact.if_contains("exact_names"), nullptr) << boost::json::serialize(exact);
    EXPECT_EQ(exact.at("exact_names"), true);

    for (const char* name : {"folded", "taken", "unsendable"}) {
        const auto reply = createDirectory(name);
        EXPECT_FALSE(reply.contains("exact_names")) << name << ": " << boost::json::serialize(reply);
    }
    EXPECT_EQ(createDirectory("taken").at("errno"), 17);
    EXPECT_EQ(createDirectory("unsendable").at("errno"), 5);
    // Every create went through the hook, none around it.
    EXPECT_EQ(backend.tellingCreates, backend.plainCreates);
}

TEST_F(ExactNamesTest, AWithheldExtensionLeavesTheKeyOutAndTheBackendUnasked) {
    serve({"exact_names"});
    const auto reply = createDirectory("exact");
    EXPECT_TRUE(reply.contains("item_attrs")) << boost::json::serialize(reply);
    EXPECT_FALSE(reply.contains("exact_names")) << boost::json::serialize(reply);
    EXPECT_EQ(backend.plainCreates, 1);
    EXPECT_EQ(backend.tellingCreates, 0);
}

}  // namespace
}  // namespace brindle::sdk
