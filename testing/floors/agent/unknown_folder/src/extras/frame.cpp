int frame_count() { return 0; }
