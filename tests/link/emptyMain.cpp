// An entry point that calls nothing: whatever the executable links, it links for its own sake.
int main() {
    return 0;
}
