package android.content.res;

import java.io.ByteArrayOutputStream;
import java.io.FileNotFoundException;
import java.io.IOException;
import java.io.InputStream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * Stand-in for the application's asset manager: serves the file entries of a
 * zip by their exact entry name.
 */
public final class AssetManager {
    public static final int ACCESS_UNKNOWN = 0;
    public static final int ACCESS_RANDOM = 1;
    public static final int ACCESS_STREAMING = 2;
    public static final int ACCESS_BUFFER = 3;

    private final String zipPath;
    private final int chunk;

    public AssetManager(String zipPath, int chunk) {
        this.zipPath = zipPath;
        this.chunk = chunk;
    }

    public InputStream open(String fileName) throws IOException {
        return open(fileName, ACCESS_STREAMING);
    }

    public InputStream open(String fileName, int accessMode) throws IOException {
        if (fileName == null) throw new NullPointerException("fileName");
        if (accessMode < ACCESS_UNKNOWN || accessMode > ACCESS_BUFFER) {
            throw new IllegalArgumentException("accessMode " + accessMode);
        }
        try (ZipFile zip = new ZipFile(zipPath)) {
            ZipEntry entry = zip.getEntry(fileName);
            // getEntry also finds "name/" for "name": only the exact file entry counts.
            if (entry == null || entry.isDirectory() || !entry.getName().equals(fileName)) {
                throw new FileNotFoundException(fileName);
            }
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            try (InputStream in = zip.getInputStream(entry)) {
                byte[] buffer = new byte[8192];
                for (int n; (n = in.read(buffer)) != -1; ) out.write(buffer, 0, n);
            }
            return new AssetInputStream(out.toByteArray(), chunk);
        }
    }

    /** The stream of one asset, held in memory; supports mark and reset. */
    public static final class AssetInputStream extends InputStream {
        private final byte[] data;
        private final int chunk;  // > 0: at most this many bytes per read or skip, and available() is 0
        private int pos;
        private int mark;
        private boolean closed;

        AssetInputStream(byte[] data, int chunk) {
            this.data = data;
            this.chunk = chunk;
        }

        private void ensureOpen() throws IOException {
            if (closed) throw new IOException("Stream closed");
        }

        private int limit(long n) {
            long left = Math.min(n, (long) (data.length - pos));
            if (chunk > 0) left = Math.min(left, chunk);
            return (int) Math.max(left, 0);
        }

        @Override
        public int read() throws IOException {
            ensureOpen();
            return pos < data.length ? data[pos++] & 0xff : -1;
        }

        @Override
        public int read(byte[] b, int off, int len) throws IOException {
            ensureOpen();
            if (off < 0 || len < 0 || len > b.length - off) throw new IndexOutOfBoundsException();
            if (len == 0) return 0;
            if (pos >= data.length) return -1;
            int n = limit(len);
            System.arraycopy(data, pos, b, off, n);
            pos += n;
            return n;
        }

        @Override
        public long skip(long n) throws IOException {
            ensureOpen();
            if (n <= 0) return 0;
            int k = limit(n);
            pos += k;
            return k;
        }

        @Override
        public int available() throws IOException {
            ensureOpen();
            return chunk > 0 ? 0 : data.length - pos;
        }

        @Override
        public boolean markSupported() {
            return true;
        }

        @Override
        public synchronized void mark(int readLimit) {
            mark = pos;
        }

        @Override
        public synchronized void reset() throws IOException {
            ensureOpen();
            pos = mark;
        }

        @Override
        public void close() {
            closed = true;
        }

        /** Whether close() was called; for tests. */
        public boolean isClosed() {
            return closed;
        }
    }
}
