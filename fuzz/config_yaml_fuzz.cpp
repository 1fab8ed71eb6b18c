// The configuration read from YAML text (both passes), then its validation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

// Both passes run inside from_yaml; on refusal the error's display text is still built, so that
// every reading error's message is formatted, and validate runs only on a configuration that read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = quorvell::Config::from_yaml(text);
    if (!config) {
        [[maybe_unused]] auto shown = config.error().display();
        return 0;
    }
    auto valid = quorvell::Config::validate(*config);
    if (!valid) [[maybe_unused]] auto shown = valid.error().display();
    return 0;
}
