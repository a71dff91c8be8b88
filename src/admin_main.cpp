/*
 * Program entry point: passes the arguments to admin_main and returns its exit code.
 */
#include "admin/bootstrap/admin_main.h"

int main(int argc, char** argv) { return pelmora::admin::admin_main(argc, argv); }
