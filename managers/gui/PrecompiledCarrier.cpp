// Carries the graphical manager's precompiled header, which every folder's library reuses.
