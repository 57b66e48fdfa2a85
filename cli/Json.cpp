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

JsonLine& JsonLine::text (const std::string& key, const std::string& value)
{
    fields.emplace_back (key, jsonString (value));
    return *this;
}

JsonLine& JsonLine::number (const std::string& key, long long value)
{
    fields.emplace_back (key, std::to_string (value));
    return *this;
}

JsonLine& JsonLine::boolean (const std::string& key, bool value)
{
    fields.emplace_back (key, value ? "true" : "false");
    return *this;
}

std::string JsonLine::str() const
{
    std::string out = "{";

    for (size_t i = 0; i < fields.size(); ++i)
        out += (i > 0 ? "," : "") + jsonString (fields[i].first) + ":" + fields[i].second;

    return out + "}";
}
