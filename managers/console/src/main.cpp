// memctl as a program of the machine.
#include "Memctl.h"

#include <iostream>

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    int status = ProcessExitStatus(RunMemctl(arguments, std::cout));
    std::cout.flush();
    return status;
}
