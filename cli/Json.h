#pragma once

#include <juce_core/juce_core.h>

#include <string>

/** One JSON object on one line, built field by field: enough for the command line's events,
    which are flat. The fields are a juce::DynamicObject's, in the order they were set; the
    line is written compactly ({"a":1,"b":"x"}), which juce::JSON does not do (it puts a space
    after every colon and comma), and strings as jsonString writes them. */
class JsonLine final
{
public:
    JsonLine();

    JsonLine& text (const std::string& key, const std::string& value);
    JsonLine& number (const std::string& key, long long value);
    JsonLine& boolean (const std::string& key, bool value);

    /** The object, without a line end. */
    std::string str() const;

private:
    juce::DynamicObject::Ptr object;
};

/** A JSON string literal, quotes included; control characters escaped, UTF-8 as it is.
    (juce::JSON escapes every byte outside ASCII, and writes BEL as "\a", which no JSON
    reader takes.) */
std::string jsonString (const std::string& value);
