// Finding, reading and validating the configuration file, and the configuration error's forms.
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "log/log.hpp"
#include "support/temp_dir.hpp"

namespace quorvell {
namespace {

namespace fs = std::filesystem;

// The log target under which loading reports which fallback file it used.
constexpr std::string_view kTarget = "quorvell::config";

// Runs each test in a fresh working folder with HOME and XDG_CONFIG_HOME pointing into it, and
// puts everything back afterwards.
class LoadTest : public ::testing::Test {
protected:
    // The working folder becomes root_/work and HOME becomes root_/home. XDG_CONFIG_HOME is
    // cleared, so the user file resolves under HOME/.config until a test sets it. Each variable is
    // saved before it is overwritten so that TearDown can restore it.
    void SetUp() override {
        previous_cwd_ = fs::current_path();
        fs::create_directories(root_ / "work");
        fs::current_path(root_ / "work");
        save_env("HOME");
        save_env("XDG_CONFIG_HOME");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }

    // TearDown runs before the fixture is destroyed, so the working folder is restored before
    // TempDir removes the tree. Variables that were unset before are unset again, not set to
    // empty.
    void TearDown() override {
        fs::current_path(previous_cwd_);
        for (const auto& [name, value] : saved_env_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    // Creates any missing parent folders and writes in binary mode, so non-UTF-8 bytes reach the
    // loader unchanged.
    static void write(const fs::path& path, std::string_view content) {
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    test::TempDir folder_{"quorvell-config-"};
    // Initialised from folder_, so folder_ must stay declared before root_ for this to see a
    // constructed TempDir.
    const fs::path root_ = folder_.path();

private:
    // Stores nullopt for an unset variable so the restore can tell unset from empty.
    void save_env(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    fs::path previous_cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// An existing given path wins over config/default.yaml, and nothing is logged under the config
// target.
TEST_F(LoadTest, TheGivenPathComesFirst) {
    write("mine.yaml", "server: {bind: given}\n");
    write("config/default.yaml", "server: {bind: fallback}\n");
    log::Capture capture;
    auto config = Config::load("mine.yaml");
    ASSERT_TRUE(config.has_value()) << config.error().debug();
    EXPECT_EQ(config->server.bind, "given");
    EXPECT_TRUE(capture.messages(kTarget).empty());
}

// Once the given path is missing, the working folder's config/default.yaml is tried before the
// user file. The chosen path is logged quoted, at Info level, exactly once.
TEST_F(LoadTest, FallsBackToTheWorkingFolderDefault) {
    write("config/default.yaml", "server: {bind: fallback}\n");
    write(root_ / "home/.config/quorvell/config.yaml", "server: {bind: user}\n");
    log::Capture capture;
    auto config = Config::load("quorvell.yaml");
    ASSERT_TRUE(config.has_value()) << config.error().debug();
    EXPECT_EQ(config->server.bind, "fallback");
    EXPECT_EQ(capture.messages(kTarget),
              std::vector<std::string>{"Using default configuration from: \"config/default.yaml\""});
    EXPECT_TRUE(capture.contains(log::Level::Info, kTarget, "Using default configuration from: \"config/default.yaml\""));
}

// With no working-folder default, the user file is used and reported with its full path.
TEST_F(LoadTest, FallsBackToTheUserFile) {
    const fs::path home_file = root_ / "home/.config/quorvell/config.yaml";
    write(home_file, "server: {bind: home}\n");
    {
        log::Capture capture;
        auto config = Config::load("quorvell.yaml");
        ASSERT_TRUE(config.has_value()) << config.error().debug();
        EXPECT_EQ(config->server.bind, "home");
        EXPECT_TRUE(capture.contains(log::Level::Info, kTarget,
                                     "Using user configuration from: \"" + home_file.string() + "\""));
    }
    // An absolute XDG_CONFIG_HOME takes the place of ~/.config; a relative one is ignored.
    const fs::path xdg_file = root_ / "xdg/quorvell/config.yaml";
    write(xdg_file, "server: {bind: xdg}\n");
    ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
    // user_config_file resolves this way: an absolute XDG_CONFIG_HOME gives
    // xdg/quorvell/config.yaml, a relative one falls back to HOME/.config, and with HOME unset and
    // no usable XDG it gives nullopt.
    EXPECT_EQ(user_config_file(), xdg_file);
    EXPECT_EQ(Config::load("quorvell.yaml")->server.bind, "xdg");
    ::setenv("XDG_CONFIG_HOME", "relative/xdg", 1);
    EXPECT_EQ(user_config_file(), home_file);
    ::unsetenv("HOME");
    EXPECT_EQ(user_config_file(), std::nullopt);
}

TEST_F(LoadTest, NothingFound) {
    ::unsetenv("HOME");
    auto config = Config::load("quorvell.yaml");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::NotFound);
    EXPECT_EQ(config.error().display(),
              "Configuration file not found: \"quorvell.yaml\". Create one from config/default.yaml");
    EXPECT_EQ(config.error().debug(),
              R"(NotFound("Configuration file not found: \"quorvell.yaml\". Create one from config/default.yaml"))");
    EXPECT_EQ(config.error().source_display(), std::nullopt);
    // The placeholder is the given path, whichever fallbacks were looked at; a dangling link
    // does not exist.
    fs::create_symlink(root_ / "missing.yaml", "dangling.yaml");
    EXPECT_EQ(Config::load("dangling.yaml").error().display(),
              "Configuration file not found: \"dangling.yaml\". Create one from config/default.yaml");
}

TEST_F(LoadTest, AFoundCandidateEndsTheSearch) {
    // A folder exists: it is read, fails, and the fallbacks are not tried.
    fs::create_directories("folder.yaml");
    write("config/default.yaml", "server: {bind: fallback}\n");
    auto folder = Config::load("folder.yaml");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().kind(), ConfigError::Kind::FileRead);
    EXPECT_EQ(folder.error().display(), "Failed to read configuration file: Is a directory (os error 21)");
    EXPECT_EQ(folder.error().debug(), R"(FileRead(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))");
    EXPECT_EQ(folder.error().source_display(), "Is a directory (os error 21)");

    // An invalid fallback is the result although the given path was never read.
    write("config/default.yaml", "routing:\n  confidence-threshold: 1.5\n");
    // The given path is missing, so the invalid working-folder default is read, and its Validation
    // error is returned without trying the user file.
    auto invalid = Config::load("quorvell.yaml");
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().debug(), R"(Validation("routing.confidence_threshold must be between 0.0 and 1.0"))");

    // A link to a file counts as the file.
    write("real.yaml", "server: {bind: linked}\n");
    fs::create_symlink("real.yaml", "link.yaml");
    // Loading follows the symlink and reads the real file's contents.
    EXPECT_EQ(Config::load("link.yaml")->server.bind, "linked");
}

TEST_F(LoadTest, FromFileReadsParsesAndValidates) {
    // An empty file and a comment-only file both give the built-in defaults, not an error.
    write("empty.yaml", "");
    write("comments.yaml", "# nothing here\n\n");
    for (const char* name : {"empty.yaml", "comments.yaml"}) {
        auto config = Config::from_file(name);
        ASSERT_TRUE(config.has_value()) << name;
        EXPECT_EQ(*config, Config{});
    }

    // The file name marks the 0xE9 byte as Latin-1. On its own it is not valid UTF-8, so reading
    // fails with FileRead before any parsing happens.
    write("latin1.yaml", "server:\n  bind: caf\xe9\n");
    auto latin1 = Config::from_file("latin1.yaml");
    ASSERT_FALSE(latin1.has_value());
    EXPECT_EQ(latin1.error().display(), "Failed to read configuration file: stream did not contain valid UTF-8");
    EXPECT_EQ(latin1.error().debug(), R"(FileRead(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }))");

    // A path that does not exist, given straight to from_file, is a FileRead error carrying OS
    // code 2, not NotFound, because from_file runs no search.
    auto missing = Config::from_file("absent.yaml");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().debug(),
              R"(FileRead(Os { code: 2, kind: NotFound, message: "No such file or directory" }))");

    // A type mismatch is a Parse error naming the dotted key path. The display appends the line
    // and column, and the debug form keeps them as separate fields.
    write("bad.yaml", "llm:\n  model: [x]\n");
    auto bad = Config::from_file("bad.yaml");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ConfigError::Kind::Parse);
    EXPECT_EQ(bad.error().display(),
              "Failed to parse configuration: llm.model: invalid type: sequence, expected a string at line 2 column 10");
    EXPECT_EQ(bad.error().debug(),
              R"(Parse(Error("llm.model: invalid type: sequence, expected a string", line: 2, column: 10)))");
    EXPECT_EQ(bad.error().source_display(), "llm.model: invalid type: sequence, expected a string at line 2 column 10");

    write("quality.yaml", "image-pipeline:\n  jpeg-quality: 256\n");
    // A quality of 256 is refused as a Parse error, not a Validation error, so validate's 1-100
    // range check never reports it.
    EXPECT_EQ(Config::from_file("quality.yaml").error().kind(), ConfigError::Kind::Parse);
    write("empty-bind.yaml", "server:\n  bind: \"\"\n");
    // A bind that parses as an empty string passes parsing and is then refused by validation.
    EXPECT_EQ(Config::from_file("empty-bind.yaml").error().debug(), R"(Validation("server.bind must not be empty"))");
}

// Bounds are inclusive and NaN fails the threshold check, while a bind of one space passes. When
// two checks fail, the one reported is bind before endpoint, threshold before max_dimension, and
// max_dimension before jpeg_quality.
TEST(Validate, ChecksInOrderWithInclusiveBounds) {
    struct Case {
        std::function<void(Config&)> change;
        std::string_view failure;  // empty: passes
    };
    const Case cases[] = {
        {[](Config&) {}, ""},
        {[](Config& c) { c.server.bind.clear(); }, "server.bind must not be empty"},
        {[](Config& c) { c.server.bind = " "; }, ""},
        {[](Config& c) { c.llm.endpoint.clear(); }, "llm.endpoint must not be empty"},
        {[](Config& c) { c.server.bind.clear(), c.llm.endpoint.clear(); }, "server.bind must not be empty"},
        {[](Config& c) { c.routing.confidence_threshold = 0.0f; }, ""},
        {[](Config& c) { c.routing.confidence_threshold = 1.0f; }, ""},
        {[](Config& c) { c.routing.confidence_threshold = -0.0001f; },
         "routing.confidence_threshold must be between 0.0 and 1.0"},
        {[](Config& c) { c.routing.confidence_threshold = 1.5f; },
         "routing.confidence_threshold must be between 0.0 and 1.0"},
        {[](Config& c) { c.routing.confidence_threshold = std::nanf(""); },
         "routing.confidence_threshold must be between 0.0 and 1.0"},
        {[](Config& c) { c.image_pipeline.max_dimension = 0; }, "image_pipeline.max_dimension must be greater than 0"},
        {[](Config& c) { c.image_pipeline.jpeg_quality = 0; }, "image_pipeline.jpeg_quality must be between 1 and 100"},
        {[](Config& c) { c.image_pipeline.jpeg_quality = 1; }, ""},
        {[](Config& c) { c.image_pipeline.jpeg_quality = 100; }, ""},
        {[](Config& c) { c.image_pipeline.jpeg_quality = 101; }, "image_pipeline.jpeg_quality must be between 1 and 100"},
        {[](Config& c) { c.image_pipeline.max_dimension = 0, c.image_pipeline.jpeg_quality = 0; },
         "image_pipeline.max_dimension must be greater than 0"},
        {[](Config& c) { c.routing.confidence_threshold = 2.0f, c.image_pipeline.max_dimension = 0; },
         "routing.confidence_threshold must be between 0.0 and 1.0"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each case starts from a fresh default Config, so a case changes only what its lambda
        // touches.
        Config config;
        cases[i].change(config);
        auto result = Config::validate(config);
        if (cases[i].failure.empty()) {
            EXPECT_TRUE(result.has_value()) << i << ": " << result.error().display();
            continue;
        }
        ASSERT_FALSE(result.has_value()) << i;
        EXPECT_EQ(result.error().kind(), ConfigError::Kind::Validation);
        EXPECT_EQ(result.error().text(), cases[i].failure) << i;
        // text() is the bare message, while display() adds the "Invalid configuration: " prefix.
        EXPECT_EQ(result.error().display(), "Invalid configuration: " + std::string(cases[i].failure));
    }
    // Building a Validation error directly gives the same debug form that validate produces.
    EXPECT_EQ(ConfigError::validation("server.bind must not be empty").debug(),
              R"(Validation("server.bind must not be empty"))");
}

}  // namespace
}  // namespace quorvell
