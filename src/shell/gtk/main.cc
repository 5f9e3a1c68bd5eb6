#include "shell/gtk/run.h"

int main() { larkspan::shell::run(); }
