#include "shell/shell.h"
#include "startup/startup.h"

int main(int argc, char** argv) {
    return tarnlex::startup::process_entry(argc, argv, tarnlex::shell::run_app);
}
