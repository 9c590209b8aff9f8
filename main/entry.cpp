// horlod: the time-keeping daemon.
extern "C" int horlod_main(int argc, char **argv);

int main(int argc, char **argv) { return horlod_main(argc, argv); }
