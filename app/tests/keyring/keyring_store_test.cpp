// The account token in a real keyring: runs on a private session bus with its own keyring
// daemon (see app/CMakeLists.txt), never the user's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/credential_store.hpp"

namespace vemto {
namespace {

TEST(KeyringStore, KeepsTheTokenBytesExactlyUntilRemoved) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "needs a private session bus";
    auto store = make_keyring_store();
    store->remove();  // a leftover from an interrupted run

    EXPECT_EQ(store->read(), std::nullopt);
    // A token is bytes: an embedded zero, high bytes and a line break all come back whole.
    const std::string token = std::string("tok\0en", 6) + "\xff\xfe\n=end";
    ASSERT_TRUE(store->write(token));
    EXPECT_EQ(store->read(), token);

    // One item per account: a second write replaces the first.
    ASSERT_TRUE(store->write("second"));
    EXPECT_EQ(store->read(), "second");
    // A fresh store object reads what another one wrote (the keyring, not memory, holds it).
    EXPECT_EQ(make_keyring_store()->read(), "second");

    ASSERT_TRUE(store->remove());
    EXPECT_EQ(store->read(), std::nullopt);
    auto again = store->remove();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "no account credential is stored");
}

}  // namespace
}  // namespace vemto
