// The back-end reader of whole answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "types/chat_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto response = quorvell::read_chat_response(body);
    if (response && !response->choices.empty()) {
        // What the model classifier takes from an answer.
        [[maybe_unused]] auto text = response->choices.front().message.content.to_text();
    }
    return 0;
}
