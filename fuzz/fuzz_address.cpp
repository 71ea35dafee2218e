// The address check and the destination against a model of the field rules
// written from scratch: split on dots, drop empty fields, four fields of
// one or more decimal digits whose value is at most 255.
#include "internal.h"
#include "platform/platform.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static bool model(const std::string &text, std::vector<int> &values)
{
    std::vector<std::string> fields;
    std::string field;
    for (char c : text + ".") {
        if (c != '.') {
            field += c;
        } else if (!field.empty()) {
            fields.push_back(field);
            field.clear();
        }
    }
    if (fields.size() != 4) return false;
    for (const std::string &f : fields) {
        for (char c : f)
            if (c < '0' || c > '9') return false;
        size_t first = f.find_first_not_of('0');
        std::string significant = first == std::string::npos ? "0" : f.substr(first);
        if (significant.size() > 3 || std::stoi(significant) > 255) return false;
        values.push_back(std::stoi(significant));
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    text = text.substr(0, text.find('\0'));
    std::vector<int> values;
    const bool expected = model(text, values);
    if (_validIPAddress(text.c_str()) != expected) abort();

    uint8_t octets[4];
    if (velqor::parseIPv4(text.c_str(), octets) != expected) abort();
    if (!expected) return 0;
    const uint16_t port = size >= 2 ? (uint16_t)(data[0] << 8 | data[1]) : 9;
    sockaddr_in to;
    velqor::platformIPv4Address(&to, octets, port);
    const uint8_t *address = (const uint8_t *)&to.sin_addr.s_addr;
    for (int i = 0; i < 4; i++)
        if (octets[i] != values[(size_t)i] || address[i] != values[(size_t)i]) abort();
    if (to.sin_family != AF_INET || to.sin_port != htons(port)) abort();
    return 0;
}
