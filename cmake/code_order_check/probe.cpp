// One function for each output section of code_order.ld, so that the probe's link places code
// in all three, as the module's does.
[[gnu::hot, gnu::noinline]] int code_order_probe_hot(int x) { return x * 3 + 1; }
[[gnu::cold, gnu::noinline]] int code_order_probe_rare(int x) { return x * 5 + 2; }
int code_order_probe(int x) { return x > 0 ? code_order_probe_hot(x) : code_order_probe_rare(x); }
