// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SUPERVISORPASSWORD_H
#define SUPERVISORPASSWORD_H

#include <string>

// The supervisor's password is kept only as a PBKDF2-HMAC-SHA256 hash with
// its salt and iteration count: "pbkdf2-sha256$ITERATIONS$SALT$HASH" (hex).
inline constexpr char kSupervisorHashPrefix[] = "pbkdf2-sha256$";
constexpr int kSupervisorIterations = 200000;
std::string supervisorHash(const std::string& password, int iterations = kSupervisorIterations);
// True when `password` matches `stored` (compared in constant time).
bool supervisorPasswordMatches(const std::string& password, const std::string& stored);

#endif
