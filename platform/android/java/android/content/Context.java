package android.content;

import android.content.res.AssetManager;

/**
 * Stand-in for an application context: only what asset access needs. The
 * application's assets are the entries of a zip file.
 */
public class Context {
    /** The system property naming the assets zip when no path is given. */
    public static final String ASSETS_PROPERTY = "tarnwick.android.assets";

    private final AssetManager assets;

    /** Assets from the zip named by the system property {@link #ASSETS_PROPERTY}. */
    public Context() {
        this(System.getProperty(ASSETS_PROPERTY));
    }

    public Context(String assetsZip) {
        this(assetsZip, 0);
    }

    /**
     * A positive {@code chunk} makes every asset stream behave like one over a
     * compressed asset: each read and skip moves at most {@code chunk} bytes,
     * and {@code available()} is 0, as InputStream allows.
     */
    public Context(String assetsZip, int chunk) {
        if (assetsZip == null) throw new IllegalArgumentException("no assets zip: set " + ASSETS_PROPERTY);
        assets = new AssetManager(assetsZip, chunk);
    }

    public AssetManager getAssets() {
        return assets;
    }
}
