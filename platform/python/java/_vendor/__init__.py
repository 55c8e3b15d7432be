"""Small support modules bundled with the package."""
