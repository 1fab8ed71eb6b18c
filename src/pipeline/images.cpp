// Image relevance: images that look like decoration can be left out.
#include <array>

#include <fmt/format.h>

#include "util/unicode.hpp"
#include "pipeline/pipeline.hpp"

namespace quorvell {
namespace {

// Matched as substrings, so "iconic" or "heroes" also counts; all words are lower case, so
// matching depends on the caller lowering the path.
constexpr std::array<std::string_view, 11> kDecorativeWords = {
    "logo", "icon", "favicon", "avatar", "badge", "button", "banner", "hero", "background", "wallpaper", "decoration",
};

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The directory must appear between two separators of the same kind, '/' or '\\'. A name at the
// very start of the path or as its last part does not match.
bool in_ignored_directory(const ImagePipelineConfig& image_config, std::string_view path) {
    for (const auto& directory : image_config.ignored_directories) {
        if (contains(path, fmt::format("/{}/", directory)) || contains(path, fmt::format("\\{}\\", directory))) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool is_decorative_image(const ImagePipelineConfig& image_config, std::string_view path) {
    if (in_ignored_directory(image_config, path)) return true;
    for (std::string_view word : kDecorativeWords) {
        if (contains(path, word)) return true;
    }
    return path.ends_with(".ico") || path.ends_with(".svg");
}

ProcessedImage process_image(const ImagePipelineConfig& image_config, const ImageUrl& image) {
    // Only the lowered copy is used for matching; the source fields keep the URL as given.
    std::string lowered = unicode_to_lower(image.url);
    ProcessedImage result;
    result.source = image.url;
    if (image_config.drop_decorative && is_decorative_image(image_config, lowered)) {
        result.note = "Decorative image (logo/icon/favicon)";
        result.kind = 4;
        return result;
    }
    result.note = "Image passed relevance check, using compressed format";
    result.passed_source = image.url;
    result.kind = 2;
    return result;
}

}  // namespace quorvell
