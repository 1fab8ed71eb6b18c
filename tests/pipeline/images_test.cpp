/*
 * These tests cover is_decorative_image and process_image. Decoration is detected from directory
 * names taken as whole path segments, from words in the file name, and from the last extension.
 * Matching is done on the lower-cased path, with either slash or backslash as separator.
 * process_image turns a decorative image into kind 4 with a fixed note when drop_decorative is
 * set. Otherwise it passes the image as kind 2 with its URL as passed_source.
 */
#include <gtest/gtest.h>

#include "pipeline/pipeline.hpp"

namespace quorvell {
namespace {

TEST(DecorativeImage, DirectoriesWordsAndExtensions) {
    ImagePipelineConfig defaults;
    // A directory counts only between two separators: "staticfiles" and a trailing "public" do not
    // match. A decorative word matches even with other characters around it, as in heroes, icons8
    // and my-background. Only the last extension counts, so chart.svg.png is not decorative.
    const std::pair<std::string_view, bool> rows[] = {
        {"https://example.test/static/a.png", true},
        {"c:\\work\\img\\a.png", true},
        {"https://example.test/staticfiles/a.png", false},
        {"https://example.test/a/public", false},  // no closing slash
        {"photo.png", false},
        {"favicon.ico", true},
        {"chart.svg", true},
        {"chart.svg.png", false},
        {"/docs/heroes.png", true},
        {"/media/icons8.png", true},
        {"/media/my-background.jpg", true},
        {"/diagrams/flow.png", false},
    };
    for (auto [path, decorative] : rows) EXPECT_EQ(is_decorative_image(defaults, path), decorative) << path;

    ImagePipelineConfig custom;
    custom.ignored_directories = {"Shots", "thumbs"};
    EXPECT_FALSE(is_decorative_image(custom, "/shots/a.png"));  // entries are not lower-cased
    EXPECT_TRUE(is_decorative_image(custom, "/Shots/a.png"));
    EXPECT_TRUE(is_decorative_image(custom, "\\thumbs\\a.png"));
    // Setting ignored_directories replaces the defaults, so "static" no longer matches.
    EXPECT_FALSE(is_decorative_image(custom, "/static/a.png"));
}

TEST(ProcessImage, DropsDecorationWhenAskedAndKeepsTheUrl) {
    ImagePipelineConfig defaults;
    // A dropped image keeps its source URL, has every optional field empty, and is kind 4.
    const ProcessedImage dropped{"https://example.test/Assets/Shot.PNG", "Decorative image (logo/icon/favicon)",
                                 std::nullopt, std::nullopt, std::nullopt, 4};
    EXPECT_EQ(process_image(defaults, {"https://example.test/Assets/Shot.PNG", std::nullopt}), dropped);
    EXPECT_EQ(process_image(defaults, {"/PICS/LOGO.png", "high"}).kind, 4);
    // KELVIN SIGN lower-cases to k, which makes "background".
    EXPECT_EQ(process_image(defaults, {"/docs/BAC\xE2\x84\xAAGROUND.png", std::nullopt}).kind, 4);

    const ProcessedImage passed{"https://example.test/Photo.png",
                                "Image passed relevance check, using compressed format", std::nullopt,
                                std::nullopt, "https://example.test/Photo.png", 2};
    EXPECT_EQ(process_image(defaults, {"https://example.test/Photo.png", "low"}), passed);

    // A configured entry outside ASCII matches once the URL is lower-cased.
    ImagePipelineConfig accented;
    accented.ignored_directories = {"\xC3\xA9\x63rans"};  // écrans
    // The URL's É lower-cases to é, so it matches the configured entry.
    EXPECT_EQ(process_image(accented, {"/\xC3\x89\x43RANS/a.png", std::nullopt}).kind, 4);

    ImagePipelineConfig keep_all;
    keep_all.drop_decorative = false;
    auto logo = process_image(keep_all, {"/static/logo.png", std::nullopt});
    // With drop_decorative off, even a /static/logo.png is passed as kind 2.
    EXPECT_EQ(logo.kind, 2);
    EXPECT_EQ(logo.passed_source, "/static/logo.png");
}

}  // namespace
}  // namespace quorvell
