/*
 * Checks which environment variables decide the per-user folders, the user name and the store
 * folder, and how a folder and a file name are joined. The environment belongs to the whole
 * process, so the fixture saves and unsets the variables before a test and puts them back
 * afterwards. In between, set() only adds or overwrites, so a test must clear or unset what an
 * earlier step left.
 */
#include "platform/paths.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace ostrel {
namespace {

// A variable that a test sets must be listed here, or its value leaks into later tests.
const char *const kVariables[] = {"APPDATA", "XDG_CONFIG_HOME", "LOCALAPPDATA", "XDG_CACHE_HOME",
                                  "USERPROFILE", "HOME", "USERNAME", "USER"};

// Sets exactly the given variables (the others of kVariables unset) and restores all on exit.
class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *name : kVariables) {
            // A variable that is set but empty is saved too, so it comes back empty rather than
            // unset.
            if (qEnvironmentVariableIsSet(name)) m_saved[name] = qgetenv(name);
            qunsetenv(name);
        }
    }
    void TearDown() override {
        for (const char *name : kVariables) {
            auto found = m_saved.find(name);
            if (found != m_saved.end()) qputenv(name, found->second);
            else qunsetenv(name);
        }
    }
    static void clear() {
        for (const char *name : kVariables) qunsetenv(name);
    }
    static void set(const std::map<std::string, QByteArray> &values) {
        for (const auto &[name, value] : values) qputenv(name.c_str(), value);
    }

private:
    // Holds only what was set before the test; a missing name makes TearDown unset the variable.
    std::map<std::string, QByteArray> m_saved;
};

struct FolderCase {
    std::map<std::string, QByteArray> environment;
    QString appData;
    QString localAppData;
    QString userProfile;
    QString userName;
};

TEST_F(PathsTest, EachWindowsVariableFallsBackToItsLinuxCounterpart) {
    const FolderCase cases[] = {
        {{{"APPDATA", "/a"}, {"XDG_CONFIG_HOME", "/x"}, {"LOCALAPPDATA", "/l"},
          {"XDG_CACHE_HOME", "/c"}, {"USERPROFILE", "/p"}, {"HOME", "/h"}, {"USERNAME", "u1"},
          {"USER", "u2"}},
         "/a", "/l", "/p", "u1"},
        // Empty counts as unset.
        {{{"APPDATA", ""}, {"XDG_CONFIG_HOME", "/x"}, {"LOCALAPPDATA", ""},
          {"XDG_CACHE_HOME", "/c"}, {"USERPROFILE", ""}, {"HOME", "/h"}, {"USERNAME", ""},
          {"USER", "u2"}},
         "/x", "/c", "/h", "u2"},
        {{{"HOME", "/h"}}, "/h/.config", "/h/.cache", "/h", ""},
        {{}, "", "", "", ""},
    };
    for (const auto &c : cases) {
        // Without this the case with only HOME would still see "/x" from the case before it and
        // never reach "/h/.config".
        clear();
        set(c.environment);
        EXPECT_EQ(appDataFolder(), c.appData);
        EXPECT_EQ(localAppDataFolder(), c.localAppData);
        EXPECT_EQ(userProfileFolder(), c.userProfile);
        EXPECT_EQ(userName(), c.userName);
    }
}

TEST_F(PathsTest, StoreFolderIsOstrelDeskInAppDataOrElseInTheCurrentDirectory) {
    set({{"APPDATA", "/roaming"}});
    EXPECT_EQ(storeFolder(), "/roaming/OstrelDesk");

    qunsetenv("APPDATA");
    set({{"HOME", "/home/ana"}});
    EXPECT_EQ(storeFolder(), "/home/ana/.config/OstrelDesk");

    qunsetenv("HOME");
    QTemporaryDir current;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(current.path()));
    const QString store = storeFolder();
    // The current directory belongs to the process, so it is put back before the check and before
    // the temporary folder is deleted.
    QDir::setCurrent(previous);
    EXPECT_EQ(store, QDir(current.path()).filePath("OstrelDesk"));
}

TEST(JoinPath, UsesTheNativeSeparatorAndKeepsEmptyFoldersOut) {
    EXPECT_EQ(joinPath("/a/b", "c.json"), "/a/b/c.json");
    EXPECT_EQ(joinPath("/a/b/", "c.json"), "/a/b/c.json");
    // A leading separator here would turn the name into a path at the file system's root.
    EXPECT_EQ(joinPath("", "c.json"), "c.json");
}

} // namespace
} // namespace ostrel
