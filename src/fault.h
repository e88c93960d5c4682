#pragma once

// Installs the fault report for SIGSEGV, SIGTRAP, SIGILL, SIGBUS and SIGFPE.
void fault_install();
