// Zero-terminated strings, as plain byte loops.

#include "lib/string.h"

char* ___strtok;

int memcmp(const void* left, const void* right, size_t size)
{
    const auto* a = static_cast<const u8*>(left);
    const auto* b = static_cast<const u8*>(right);
    for (; size; --size, ++a, ++b) {
        if (*a != *b)
            return static_cast<s8>(*a - *b);
    }
    return 0;
}

void* memchr(const void* bytes, int byte, size_t size)
{
    for (const auto* at = static_cast<const u8*>(bytes); size; --size, ++at) {
        if (*at == static_cast<u8>(byte))
            return const_cast<u8*>(at);
    }
    return nullptr;
}

size_t strlen(const char* text)
{
    const char* end = text;
    while (*end)
        ++end;
    return end - text;
}

size_t strnlen(const char* text, size_t limit)
{
    size_t length = 0;
    while (length < limit && text[length])
        ++length;
    return length;
}

int strncmp(const char* left, const char* right, size_t limit)
{
    for (; limit; --limit, ++left, ++right) {
        if (*left != *right || !*left)
            return static_cast<u8>(*left) - static_cast<u8>(*right);
    }
    return 0;
}

int strcmp(const char* left, const char* right)
{
    return strncmp(left, right, SIZE_MAX);
}

int strnicmp(const char* left, const char* right, size_t limit)
{
    for (; limit; --limit, ++left, ++right) {
        if (!*left || !*right)
            return static_cast<u8>(*left) - static_cast<u8>(*right);
        if (int difference = to_lower(*left) - to_lower(*right))
            return difference;
    }
    return 0;
}

char* strcpy(char* to, const char* from)
{
    return static_cast<char*>(memcpy(to, from, strlen(from) + 1));
}

char* strncpy(char* to, const char* from, size_t size)
{
    size_t length = strnlen(from, size);
    memcpy(to, from, length);
    memset(to + length, 0, size - length);
    return to;
}

char* strncat(char* to, const char* from, size_t limit)
{
    char* end = to + strlen(to);
    size_t length = strnlen(from, limit);
    memcpy(end, from, length);
    end[length] = '\0';
    return to;
}

char* strcat(char* to, const char* from)
{
    return strncat(to, from, SIZE_MAX);
}

char* strchr(const char* text, int character)
{
    for (; *text != static_cast<char>(character); ++text) {
        if (!*text)
            return nullptr;
    }
    return const_cast<char*>(text);
}

char* strrchr(const char* text, int character)
{
    for (size_t index = strlen(text) + 1; index--;) {
        if (text[index] == static_cast<char>(character))
            return const_cast<char*>(text + index);
    }
    return nullptr;
}

size_t strspn(const char* text, const char* set)
{
    size_t length = 0;
    while (text[length] && strchr(set, text[length]))
        ++length;
    return length;
}

char* strpbrk(const char* text, const char* set)
{
    for (; *text; ++text) {
        if (strchr(set, *text))
            return const_cast<char*>(text);
    }
    return nullptr;
}

char* strtok(char* text, const char* separators)
{
    char* token = text ? text : ___strtok;
    ___strtok = nullptr;
    if (!token)
        return nullptr;

    token += strspn(token, separators);
    if (!*token)
        return nullptr;

    if (char* end = strpbrk(token, separators)) {
        *end = '\0';
        ___strtok = end + 1;
    }
    return token;
}
