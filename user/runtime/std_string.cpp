// libc++'s headers leave these members to a library, and there is none.

#include <string>

template class std::basic_string<char>;
template std::string std::operator+(const char*, const std::string&);
