// The remote login's forms made by other programs: the legacy password form
// by openssl and base64, the challenge login's key by coreutils' sha1sum.
#pragma once

#include <string>

#include "cmd_output.h"

// "{SHA}" and the Base64 of the password's SHA-1.
inline std::string login_sha_form(const std::string &pwd)
{
    std::string b64 = cmd_output("printf %s '" + pwd + "' | openssl dgst -sha1 -binary | base64");
    while (!b64.empty() && (b64.back() == '\n' || b64.back() == ' ')) b64.pop_back();
    return "{SHA}" + b64;
}

// The SHA-1 of text in hex, as the challenge login's key is sent.
inline std::string login_key_of(const std::string &text)
{
    std::string out = cmd_output("printf %s '" + text + "' | sha1sum");
    return out.substr(0, out.find(' '));
}
