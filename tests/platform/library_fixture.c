/* A tiny library the loader tests open by path; FIXTURE_ID tells the copies apart. */
int fixture_id(void) { return FIXTURE_ID; }
int fixture_twice(int x) { return 2 * x; }
