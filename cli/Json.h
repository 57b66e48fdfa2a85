#pragma once

#include <string>
#include <utility>
#include <vector>

/** One JSON object on one line, built field by field: enough for the command line's events,
    which are flat. */
class JsonLine final
{
public:
    JsonLine& text (const std::string& key, const std::string& value);
    JsonLine& number (const std::string& key, long long value);
    JsonLine& boolean (const std::string& key, bool value);

    /** The object, without a line end. */
    std::string str() const;

private:
    std::vector<std::pair<std::string, std::string>> fields;   // key, value already encoded
};

/** A JSON string literal, quotes included; control characters escaped. */
std::string jsonString (const std::string& value);
