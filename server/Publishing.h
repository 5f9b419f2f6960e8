// What an operator runs to offer an upgrade: a key pair for signing, and the
// publishing of modules into the data folder's "upgradefiles", with the
// configuration a client reads ("config.mcf": each module's name, type,
// version, digest and signature) and the version number it compares
// ("kvrupgrade.ini", section "ver", key "vernumber"). A running server serves
// what was published at once: it reads these files for every request.
#pragma once

#include <string>
#include <vector>

// keygen --out DIR: writes DIR/publisher.key (the private key, hex, readable by its owner only)
// and DIR/publisher.pub (the public key, hex); prints both paths and the public key as JSON.
int KeygenCommand(std::vector<std::string> args);
// publish --key PRIVATE --version V [--type T] [--sequence N] FILE... [--data DIR | --config FILE]
int PublishCommand(std::vector<std::string> args);
