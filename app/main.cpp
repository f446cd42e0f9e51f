/*
 * Starts the interface in the receiving role, with the receiving pages.
 */
#include "app/program.hpp"

int main(int argc, char** argv) {
    return vlui::run(argc, argv, false, &vlui::makeApplication, vlui::receivingPages());
}
