/*
 * Checks the command-line parser: parse_args turns an argument list into either the chosen config
 * path and optional log level, or an outcome that ends the process and carries a text, an output
 * stream and an exit code. The helpers build the full rejection text and prepend a program path,
 * so each case lists only the options it is testing. The case tables run in loops, with the
 * arguments as the failure label. The last tests cover the argv overload and print_command_exit,
 * which writes the text to the chosen stream and hands back the code.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvell {
namespace {

// The help text must match help_text() and the -h/--help output byte for byte, so any change to
// option wording or column alignment has to be copied here too.
constexpr std::string_view kHelp =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs\n"
    "\n"
    "Usage: quorvell [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -c, --config <CONFIG>        Configuration file path [default: quorvell.yaml]\n"
    "  -l, --log-level <LOG_LEVEL>  Log level (trace, debug, info, warn, error)\n"
    "  -h, --help                   Print help\n"
    "  -V, --version                Print version\n";

// Builds the whole stderr text of a rejected command line: "error: " and the message, a blank
// line, the usage line and a hint to try --help. Every error case therefore compares the full
// output, not just the message.
std::string rejected(std::string_view message) {
    return "error: " + std::string(message) +
           "\n\nUsage: quorvell [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// parse_args treats the first element as the program path and skips it, so one is prepended here.
// Taking args by value means the insert works on a copy.
ParseOutcome parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/quorvell");
    return parse_args(args);
}

// With no options the config path falls back to "quorvell.yaml" and the log level stays unset,
// which is not the same as an empty level.
TEST(ParseArgs, DefaultsWithoutArguments) {
    auto outcome = parse({});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->config, std::filesystem::path("quorvell.yaml"));
    EXPECT_FALSE(outcome->log_level.has_value());
}

TEST(ParseArgs, AcceptsEveryOptionForm) {
    struct Case {
        std::vector<std::string> args;
        std::string config;
        std::optional<std::string> log_level;
    };
    // The rows cover long options written with "=" or with a separate value, and short options
    // with an attached, "=" or separate value. They also cover values that are "-" or contain "=",
    // and "--" alone or trailing. For example, "-c=a.yaml" gives "a.yaml", so the "=" after a
    // short flag is dropped and not kept in the value.
    const Case cases[] = {
        {{"--config=a.yaml"}, "a.yaml", std::nullopt},
        {{"--config", "a.yaml"}, "a.yaml", std::nullopt},
        {{"-c", "a.yaml"}, "a.yaml", std::nullopt},
        {{"-ca.yaml"}, "a.yaml", std::nullopt},
        {{"-c=a.yaml"}, "a.yaml", std::nullopt},
        {{"-c", "-"}, "-", std::nullopt},
        {{"--config=x=y"}, "x=y", std::nullopt},
        {{"--log-level=debug"}, "quorvell.yaml", "debug"},
        {{"--log-level", "quorvell::server=trace,warn"}, "quorvell.yaml", "quorvell::server=trace,warn"},
        {{"-l", "warn", "-c", "b.yaml"}, "b.yaml", "warn"},
        {{"-ltrace"}, "quorvell.yaml", "trace"},
        // An empty level is a level text like any other: the filter turns it into "info".
        {{"--log-level="}, "quorvell.yaml", ""},
        {{"--"}, "quorvell.yaml", std::nullopt},
        {{"-c", "a.yaml", "--"}, "a.yaml", std::nullopt},
        // A pending value may follow "--", and then it may look like an option.
        {{"--config", "--", "-x"}, "-x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto outcome = parse(c.args);
        // The first argument labels a failing row, and error().text shows why parsing stopped.
        ASSERT_TRUE(outcome.has_value()) << c.args.front() << ": " << outcome.error().text;
        EXPECT_EQ(outcome->config, std::filesystem::path(c.config)) << c.args.front();
        EXPECT_EQ(outcome->log_level, c.log_level) << c.args.front();
    }
}

// Each row is an argument list whose parse ends the process. Help and version go to stdout with
// code 0, and every rejection goes to stderr with code 2.
TEST(ParseArgs, EndsTheProcessWithTheRightTextStreamAndCode) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
        OutputStream stream;
        int code;
    };
    const std::string config_missing =
        rejected("a value is required for '--config <CONFIG>' but none was supplied");
    const std::string level_missing =
        rejected("a value is required for '--log-level <LOG_LEVEL>' but none was supplied");
    const std::string config_twice =
        rejected("the argument '--config <CONFIG>' cannot be used multiple times");
    const std::string level_twice =
        rejected("the argument '--log-level <LOG_LEVEL>' cannot be used multiple times");
    // In bundled short flags the first letter that acts decides the outcome: "-hV" prints help and
    // "-Vh" prints the version. "-hx" prints help before 'x' is read, while "-xh" rejects 'x'. A
    // missing value is reported even when the would-be value is empty, "--", or a known option
    // such as "--help". An unknown option in that place, as in "--config --foo", is reported as
    // unexpected instead.
    const Case cases[] = {
        {{"-h"}, std::string(kHelp), OutputStream::Stdout, 0},
        {{"--help"}, std::string(kHelp), OutputStream::Stdout, 0},
        {{"-V"}, "quorvell 0.1.0\n", OutputStream::Stdout, 0},
        {{"--version"}, "quorvell 0.1.0\n", OutputStream::Stdout, 0},
        {{"-hV"}, std::string(kHelp), OutputStream::Stdout, 0},
        {{"-Vh"}, "quorvell 0.1.0\n", OutputStream::Stdout, 0},
        {{"--foo"}, rejected("unexpected argument '--foo' found"), OutputStream::Stderr, 2},
        {{"--foo=bar"}, rejected("unexpected argument '--foo' found"), OutputStream::Stderr, 2},
        {{"-x"}, rejected("unexpected argument '-x' found"), OutputStream::Stderr, 2},
        {{"-hx"}, std::string(kHelp), OutputStream::Stdout, 0},
        {{"-xh"}, rejected("unexpected argument '-x' found"), OutputStream::Stderr, 2},
        {{"x"}, rejected("unexpected argument 'x' found"), OutputStream::Stderr, 2},
        {{"-"}, rejected("unexpected argument '-' found"), OutputStream::Stderr, 2},
        {{"--", "x"}, rejected("unexpected argument 'x' found"), OutputStream::Stderr, 2},
        {{"--", "-h"}, rejected("unexpected argument '-h' found"), OutputStream::Stderr, 2},
        {{"--", "--"}, rejected("unexpected argument '--' found"), OutputStream::Stderr, 2},
        {{"--config"}, config_missing, OutputStream::Stderr, 2},
        {{"-c"}, config_missing, OutputStream::Stderr, 2},
        {{"--config="}, config_missing, OutputStream::Stderr, 2},
        {{"-c", ""}, config_missing, OutputStream::Stderr, 2},
        {{"--config", "--"}, config_missing, OutputStream::Stderr, 2},
        {{"-l"}, level_missing, OutputStream::Stderr, 2},
        {{"--config", "--log-level", "x"}, config_missing, OutputStream::Stderr, 2},
        {{"--config", "-ldebug"}, config_missing, OutputStream::Stderr, 2},
        {{"--config", "--help"}, config_missing, OutputStream::Stderr, 2},
        {{"--config", "--foo"}, rejected("unexpected argument '--foo' found"), OutputStream::Stderr, 2},
        {{"-c", "a", "--config", "b"}, config_twice, OutputStream::Stderr, 2},
        {{"-c", "a", "-cb"}, config_twice, OutputStream::Stderr, 2},
        {{"-l", "info", "--log-level=warn"}, level_twice, OutputStream::Stderr, 2},
        {{"--help=yes"},
         rejected("unexpected value 'yes' for '--help' found; no more were expected"),
         OutputStream::Stderr, 2},
        {{"-l", "caf\xff"}, rejected("invalid UTF-8 was detected in one or more arguments"),
         OutputStream::Stderr, 2},
        // Whatever comes first in argument order decides.
        {{"--foo", "-h"}, rejected("unexpected argument '--foo' found"), OutputStream::Stderr, 2},
        {{"-h", "--foo"}, std::string(kHelp), OutputStream::Stdout, 0},
        {{"x", "-V"}, rejected("unexpected argument 'x' found"), OutputStream::Stderr, 2},
        {{"-V", "-c"}, "quorvell 0.1.0\n", OutputStream::Stdout, 0},
        {{"-c", "a", "-h", "-c", "b"}, std::string(kHelp), OutputStream::Stdout, 0},
        {{"-c", "a", "-c", "b", "-h"}, config_twice, OutputStream::Stderr, 2},
    };
    for (const auto& c : cases) {
        // Joins the arguments with spaces so a failure names the whole command line.
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        auto outcome = parse(c.args);
        ASSERT_FALSE(outcome.has_value()) << label;
        EXPECT_EQ(outcome.error().text, c.text) << label;
        EXPECT_EQ(outcome.error().stream, c.stream) << label;
        EXPECT_EQ(outcome.error().code, c.code) << label;
    }
}

// Calls the argc/argv overload directly. argv[0] is skipped, "-cother.yaml" yields "other.yaml",
// and argc 1 (the program alone) parses to the defaults.
TEST(ParseArgs, ReadsArgvAndIgnoresTheProgramPath) {
    char program[] = "quorvell";
    char option[] = "-cother.yaml";
    char* argv[] = {program, option, nullptr};
    auto outcome = parse_args(2, argv);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->config, std::filesystem::path("other.yaml"));

    char* only_program[] = {program, nullptr};
    EXPECT_TRUE(parse_args(1, only_program).has_value());
}

TEST(PrintCommandExit, WritesToItsStreamAndReturnsTheCode) {
    // Both streams are captured before the two calls, so each text can be checked to land only on
    // its own stream.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int version_code = print_command_exit({std::string(version_text()), OutputStream::Stdout, 0});
    int error_code = print_command_exit({rejected("unexpected argument 'x' found"), OutputStream::Stderr, 2});
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(version_code, 0);
    EXPECT_EQ(error_code, 2);
    EXPECT_EQ(out, "quorvell 0.1.0\n");
    EXPECT_EQ(err, rejected("unexpected argument 'x' found"));
    // Ties kHelp to the real help text, so the table above cannot drift from it.
    EXPECT_EQ(help_text(), kHelp);
}

}  // namespace
}  // namespace quorvell
