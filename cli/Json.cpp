/*
 * Builds a flat JSON object field by field and renders it as one compact line. The setters store
 * their values in a juce::DynamicObject and return the line itself, so that calls chain; str()
 * then walks the fields and sends keys and string values through jsonString.
 */
#include "cli/Json.h"

#include <cstdio>

std::string jsonString (const std::string& value)
{
    std::string out = "\"";

    for (const auto c : value)
    {
        switch (c)
        {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;

            default:
                // Where char is signed, a UTF-8 byte such as 0xC3 is negative: without the cast it
                // would pass for a control character.
                if ((unsigned char) c < 0x20)
                {
                    char escaped[8];
                    std::snprintf (escaped, sizeof (escaped), "\\u%04x", (unsigned) (unsigned char) c);
                    out += escaped;
                }
                else
                {
                    out += c;   // UTF-8 passes through as it is
                }
        }
    }

    return out + "\"";
}

JsonLine::JsonLine()
    : object (new juce::DynamicObject())
{
}

JsonLine& JsonLine::text (const std::string& key, const std::string& value)
{
    object->setProperty (juce::String::fromUTF8 (key.c_str()), juce::String::fromUTF8 (value.c_str()));
    return *this;
}

JsonLine& JsonLine::number (const std::string& key, long long value)
{
    object->setProperty (juce::String::fromUTF8 (key.c_str()), (juce::int64) value);
    return *this;
}

JsonLine& JsonLine::boolean (const std::string& key, bool value)
{
    object->setProperty (juce::String::fromUTF8 (key.c_str()), value);
    return *this;
}

std::string JsonLine::str() const
{
    std::string out = "{";

    for (const auto& property : object->getProperties())
    {
        const auto& value = property.value;
        // A size of 1 is the opening brace alone, so the first field gets no comma.
        out += (out.size() > 1 ? "," : "") + jsonString (property.name.toString().toStdString()) + ":";
        out += value.isString() ? jsonString (value.toString().toStdString())
                                : juce::JSON::toString (value).toStdString();   // numbers and booleans as JSON has them
    }

    return out + "}";
}
