/*
 * The program entry hands control to the application's run routine.
 */
#include "app/run.hpp"

int main() { nrv::app::run(); }
