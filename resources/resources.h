// Data compiled into the server: the registration scripts by their number.
#pragma once

#include <string_view>

// The UTF-8 text of a registration script, or empty for an unknown number.
std::string_view RegistrationScript(int id);
