#pragma once

#include "csvreader.h"

#include <QString>
#include <QWidget>
#include <memory>

class QCustomPlot;
class QCPGraph;

namespace Ui {
class TForm_Visu;
}

namespace kyrane {

/// The visualisation window: one sequence of a CSV data file plotted against time of day.
class TForm_Visu : public QWidget {
    Q_OBJECT
public:
    explicit TForm_Visu(QWidget* parent = nullptr);
    ~TForm_Visu() override;

    /// Path of the CSV data file to read (at most 255 characters kept).
    QString CsvFileName;

    /// Reads CsvFileName; on success shows sequence 1, on failure reports it (error dialog naming
    /// the line) and keeps showing the previous file. Returns false on failure.
    bool LoadDataFile();
    /// Shows sequence n (from 1); out of range does nothing.
    void ShowSequence(int n);

    /// The loaded file (tests read it).
    const CsvData& data() const { return m_data; }
    QCustomPlot* chart() const;
    QCPGraph* lineSerie() const;
    /// Saves the chart as a PNG of the given size (0 = the chart's own); false on failure.
    bool saveChartPng(const QString& path, int width = 0, int height = 0);

    void Image_OpenFileClick();
    void ComboBox_SequenceChange(int index);

private:
    void setupConnections();

    std::unique_ptr<Ui::TForm_Visu> ui;
    CsvData m_data;
};

} // namespace kyrane
