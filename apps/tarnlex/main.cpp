#include "shell/shell.h"

int main() { return tarnlex::lib::run(); }
