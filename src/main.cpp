// quor-plugin-monitor: the monitoring back end of the server-management platform. The start-up
// and everything it owns live in src/app.
#include "app/startup.h"

int main() { qpm::app::Main(); }
