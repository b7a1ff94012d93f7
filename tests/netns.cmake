add_subdirectory(netns)
