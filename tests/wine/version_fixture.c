/* A module that only carries a version resource (or none) for the tests. */
__declspec(dllexport) int TkraidVersionFixture(void) {
    return 1;
}
