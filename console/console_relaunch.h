// The console after an installed program upgrade: the process replaces
// itself (execv, same process id, same terminal) with the new program,
// which serves the console on the same port with the same token and cookie
// and starts the server again in application mode. An open page therefore
// keeps working, and the address printed before stays valid.
//
// The token and the cookie's value cross the exec through a pipe whose
// read end the new program inherits; only its descriptor number travels in
// the environment (KMAP_CONSOLE_SECRETS_FD). A command line would show them
// to every local user.
#pragma once
#include <string>
#include <vector>

struct ConsoleSecrets {
  std::string token;
  std::string cookie;
};

// The secrets an earlier console process left for this one, read once (the
// descriptor is closed and the variable removed); empty when there are none.
ConsoleSecrets TakeCarriedSecrets();

// Replaces this process with `program` and `args` (argv[1...]), carrying
// `secrets`. Returns only when that failed, with the reason in *error.
void ExecWithSecrets(const std::string& program, const std::vector<std::string>& args,
                     const ConsoleSecrets& secrets, std::string* error);
