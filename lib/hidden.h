/* Forced into every translation unit of the image: every symbol, declared or
 * defined, is hidden, so -fpie code reaches it relative to the program
 * counter and never through a GOT. */
#pragma GCC visibility push(hidden)
