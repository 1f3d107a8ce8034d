// Process entry: everything happens in the run step.
#include "app/program/run.hpp"

int main(int argc, char** argv) { return drovelith::app::run(argc, argv); }
