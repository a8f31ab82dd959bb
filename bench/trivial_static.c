/* The baseline of the daemon start benchmark: a statically linked program
   that does nothing, so that what remains is the cost of fork and exec. */
int main(void) { return 0; }
