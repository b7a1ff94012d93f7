// qz-launcher: the desktop application that signs in, lists computers and starts viewers and
// hosts. Everything lives in the launcher library; this is only the entry point.
#include "launcher/shell/app.hpp"

int main(int argc, char** argv) { return qz_launcher::main(argc, argv); }
