/*
 * Reads a configuration file whole and parses it as JSON with a callback that keeps one key set
 * per open object. This catches the first key repeated within one object, which the parser alone
 * would let through. Parse errors become a line and column in the text plus the parser's own
 * reason. Every refusal is a usage failure prefixed with the file's path, and a repeated key is
 * reported before the check that the document is an object.
 */
#include "config_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

namespace vexa::cli {
namespace {

using nlohmann::json;

// "line L, column C" of the byte at `offset`, both counted from 1.
std::string line_and_column(const std::string& text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const auto before = text.begin() + static_cast<std::ptrdiff_t>(offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), before, '\n'));
    const std::size_t line_start = text.rfind('\n', offset == 0 ? 0 : offset - 1);
    const std::size_t column =
        offset == 0 || line_start == std::string::npos ? offset + 1 : offset - line_start;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// What the parser found wrong, without its own prefix and position.
std::string parse_reason(const json::parse_error& error) {
    const std::string what = error.what();
    // If "parse error" is absent, the outer find starts at npos and also gives npos, so the reason
    // is empty.
    const std::size_t colon = what.find(": ", what.find("parse error"));
    return colon == std::string::npos ? std::string() : ": " + what.substr(colon + 2);
}

}  // namespace

Outcome<json> read_config_object(const std::string& path) {
    const std::string where = "config " + path + ": ";
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return bad_usage(where + "cannot be read: " + std::strerror(errno));
    }
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};

    // The keys of every object being read, innermost last.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    // Returning true keeps every parsed value. Only the first repeated key is recorded, and each
    // object has its own set, so the same key in sibling or nested objects is accepted.
    const auto note_keys = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            open_objects.pop_back();
        } else if (event == json::parse_event_t::key && !open_objects.empty() && !duplicate &&
                   !open_objects.back().insert(parsed.get<std::string>()).second) {
            duplicate = parsed.get<std::string>();
        }
        return true;
    };
    json document;
    try {
        document = json::parse(text, note_keys);
    } catch (const json::parse_error& error) {
        // `byte` counts the characters read, the offending one included.
        const std::size_t offset = error.byte == 0 ? 0 : error.byte - 1;
        return bad_usage(where + "is not valid JSON at " + line_and_column(text, offset) +
                         parse_reason(error));
    }
    if (duplicate) {
        return bad_usage(where + "the key \"" + *duplicate + "\" is given twice");
    }
    if (!document.is_object()) {
        return bad_usage(where + "is not a JSON object of configuration fields");
    }
    return document;
}

}  // namespace vexa::cli
