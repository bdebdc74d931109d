'use strict';
// How the runner's V8 is set, before its work allocates anything. Loaded
// first by the runner (index.js), and by the sync benchmark, so that what it
// measures is the runner as it is started.

const v8 = require('node:v8');

// The runner lives as long as the application, mostly idle between bursts of
// jobs. V8 doubles its young generation after each busy spell and keeps it
// (up to ~50 MB resident); held at its start size it costs a few more small
// collections instead (an open of 2,286 small files peaked 26 MB above idle
// held, 55 MB let grow, in the same time).
v8.setFlagsFromString('--semi-space-growth-factor=1');

// A sync's spent buffers (socket reads, a chunk's plaintext once written)
// are young garbage that only a young-generation collection frees, and
// V8 schedules one when the young generation is 80 % full of objects, which
// a transfer allocates few of: between two, an open over 100 Mbit/s left
// some 25 MB of buffers to free. Scheduled at 20 %, the same open peaked
// 30-35 MB above idle instead of 50, in the same time.
v8.setFlagsFromString('--minor-gc-task-trigger=20');
