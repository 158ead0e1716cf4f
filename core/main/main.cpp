// velkin-server: the chat engine. Everything it does at start is in core/startup.h.
#include "core/startup.h"

int main(int argc, char** argv) { velkin::runEngine(argc, argv); }
